// The root thread is read from the image (its ConfigTable's start routine),
// on both back ends, whatever the firmware calls it; a program without one
// has none.
#include <gtest/gtest.h>

#include "../board/backends.h"
#include "board.h"
#include "root_thread.h"

using namespace tesmar;
using namespace tesmar::sim;

namespace {

TEST(RootThread, ReadFromTheImageOnEitherBackEnd) {
    const struct {
        const char *native, *chip, *root;
    } images[] = {{"delivered", TESMAR_CHIP_DELIVERED, "Main"}, {"communicator", TESMAR_CHIP_COMMUNICATOR, "MainComunicador"}};
    for (const auto &image : images)
        for (const Backend &b : backends_for(image.native, image.chip)) {
            Board board(b.image, b.chip);
            EXPECT_EQ(cli::root_thread_entry(board), image.root) << b.name << " " << b.image;
            // The kernel creates it after the idle thread, under that name.
            board.run_for_ms(100);
            bool found = false;
            for (const ThreadStats &t : board.engine.thread_stats()) found = found || t.name == image.root;
            EXPECT_TRUE(found) << b.name << " " << b.image;
        }
}

#ifdef TESMAR_ISS_PROGRAMS
TEST(RootThread, NoneInAProgramWithoutAKernel) {
    Board board(TESMAR_ISS_PROGRAMS "/count.elf");
    EXPECT_EQ(cli::root_thread_entry(board), "");
}
#endif

}  // namespace
