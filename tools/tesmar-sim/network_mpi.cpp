#include "network_mpi.h"

// The C interface only (Open MPI would bring its old C++ bindings in too).
#define OMPI_SKIP_MPICXX 1
#define MPICH_SKIP_MPICXX 1
#include <mpi.h>

#include <stdexcept>
#include <string>

namespace tesmar::cli {

MpiRanks::MpiRanks(int *argc, char ***argv) {
    if (MPI_Init(argc, argv) != MPI_SUCCESS) throw std::runtime_error("MPI did not start");
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

MpiRanks::~MpiRanks() { MPI_Finalize(); }

std::vector<MpiRanks::Bytes> MpiRanks::gather(const Bytes &mine) {
    const int n = static_cast<int>(mine.size());
    std::vector<int> counts(rank_ == 0 ? static_cast<size_t>(size_) : 0), offsets;
    MPI_Gather(&n, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    Bytes all;
    if (rank_ == 0) {
        int total = 0;
        for (int c : counts) {
            offsets.push_back(total);
            total += c;
        }
        all.resize(static_cast<size_t>(total));
    }
    MPI_Gatherv(mine.data(), n, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE, 0, MPI_COMM_WORLD);
    std::vector<Bytes> out;
    for (size_t r = 0; r < counts.size(); ++r)
        out.emplace_back(all.begin() + offsets[r], all.begin() + offsets[r] + counts[r]);
    return out;
}

MpiRanks::Bytes MpiRanks::scatter(const std::vector<Bytes> &each) {
    std::vector<int> counts, offsets;
    Bytes all;
    if (rank_ == 0) {
        if (each.size() != static_cast<size_t>(size_)) throw std::logic_error("scatter: one entry a rank");
        for (const auto &b : each) {
            offsets.push_back(static_cast<int>(all.size()));
            counts.push_back(static_cast<int>(b.size()));
            all.insert(all.end(), b.begin(), b.end());
        }
    }
    int n = 0;
    MPI_Scatter(counts.data(), 1, MPI_INT, &n, 1, MPI_INT, 0, MPI_COMM_WORLD);
    Bytes mine(static_cast<size_t>(n));
    MPI_Scatterv(all.data(), counts.data(), offsets.data(), MPI_BYTE, mine.data(), n, MPI_BYTE, 0, MPI_COMM_WORLD);
    return mine;
}

bool MpiRanks::all(bool mine) {
    int in = mine ? 1 : 0, out = 0;
    MPI_Allreduce(&in, &out, 1, MPI_INT, MPI_LAND, MPI_COMM_WORLD);
    return out != 0;
}

bool MpiRanks::from_root(bool flag) {
    int v = flag ? 1 : 0;
    MPI_Bcast(&v, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return v != 0;
}

}  // namespace tesmar::cli
