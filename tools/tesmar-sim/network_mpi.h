// The ranks of a network run started by Open MPI's mpirun (tesmar-sim
// --network under `mpirun -np K`): sim::NetworkRanks over MPI_COMM_WORLD.
// Built only where MPI is found (TESMAR_HAVE_MPI); see docs/running.md.
#pragma once

#include <memory>

#include "network_ranks.h"

namespace tesmar::cli {

class MpiRanks : public sim::NetworkRanks {
public:
    // MPI_Init; MPI_Finalize on destruction. Throws std::runtime_error when
    // MPI cannot start.
    MpiRanks(int *argc, char ***argv);
    ~MpiRanks() override;
    MpiRanks(const MpiRanks &) = delete;
    MpiRanks &operator=(const MpiRanks &) = delete;

    int rank() const override { return rank_; }
    int size() const override { return size_; }
    std::vector<Bytes> gather(const Bytes &mine) override;
    Bytes scatter(const std::vector<Bytes> &each) override;
    bool all(bool mine) override;
    bool from_root(bool flag) override;

private:
    int rank_ = 0, size_ = 1;
};

}  // namespace tesmar::cli
