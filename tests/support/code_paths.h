// Every way the engine can run on this machine: each instruction set it has kernels for, each
// with one, two and five threads, threads used on images of any size; and counts held in 64-bit
// entries on pictures of any size.
#pragma once

#include <string>
#include <vector>

#include "engine/counts.h"
#include "engine/histeq.h"
#include "engine/interpolate.h"
#include "engine/threads.h"

namespace histeq::testing {

struct CodePath {
    engine::InstructionSet isa;
    int threads;
    std::string Name() const {
        return engine::InstructionSetName(isa) + ", " + std::to_string(threads) + " thread(s)";
    }
};

inline std::vector<CodePath> AllCodePaths() {
    std::vector<CodePath> out;
    for (engine::InstructionSet isa : engine::AvailableInstructionSets())
        for (int threads : {1, 2, 5}) out.push_back({isa, threads});
    return out;
}

// Runs the engine on one path while it lives.
class UseCodePath {
  public:
    explicit UseCodePath(const CodePath& path) {
        engine::ForceInstructionSet(path.isa);
        SetThreadCount(path.threads);
        engine::SetMinPixelsForThreads(0);
    }
    ~UseCodePath() {
        engine::ClearForcedInstructionSet();
        SetThreadCount(0);
        engine::SetMinPixelsForThreads(-1);
    }
    UseCodePath(const UseCodePath&) = delete;
    UseCodePath& operator=(const UseCodePath&) = delete;
};

// Counts every tile in 64-bit entries while it lives, as tiles past 2^31 samples are.
class AllCountsWide {
  public:
    AllCountsWide() { engine::SetMaxNarrowSamples(0); }
    ~AllCountsWide() { engine::SetMaxNarrowSamples(-1); }
    AllCountsWide(const AllCountsWide&) = delete;
    AllCountsWide& operator=(const AllCountsWide&) = delete;
};

}  // namespace histeq::testing
