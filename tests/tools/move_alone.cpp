// Test-only tool: moves a folder with the library's `move_out` and nothing else, as a program
// that calls the library directly does: none of the command line's set-up (no cap on oneTBB's
// workers, no line of its own for memory that runs out). The tests run it under limits.
//
//   move_alone SOURCE TARGET
//
// Exit 0: moved (the note, when there is one, on standard output); 3: the move ran out of
// memory (`ran_out_of_memory`); 1: any other failure, its message on standard error.
#include <cstdio>
#include <string>

#include "core/fileops/mover.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: move_alone SOURCE TARGET\n", stderr);
        return 2;
    }
    qmk::mover::Progress progress;
    const auto moved = qmk::mover::move_out(argv[1], argv[2], progress, {});
    if (moved) {
        if (!moved->note.empty()) std::printf("%s\n", moved->note.c_str());
        return 0;
    }
    std::fprintf(stderr, "%s\n", moved.error().message.c_str());
    return qmk::mover::ran_out_of_memory(moved.error()) ? 3 : 1;
}
