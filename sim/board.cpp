#include "board.h"

namespace tesmar::sim {

Board::Board(const std::string &image) : chip(engine), serial(engine, chip), i2c(engine, chip) {
    std::string error;
    image_ = Image::load(Image::path_for(image), &error);
    if (!image_) throw std::runtime_error(error);
    if (image_->in_use) throw std::runtime_error("firmware image " + image + " is already on another board");
    image_->in_use = true;
    engine.set_image(image_);
    engine.on_chip_reset([this] {
        chip.apply_configuration(image_->devcfg1(), image_->devcfg2());
        if (first_boot_) chip.system.power_on();
        first_boot_ = false;
    });
}

Board::~Board() { image_->in_use = false; }

void Board::power_on() { engine.power_on(); }

}  // namespace tesmar::sim
