#include <unistd.h>

#include <cstdio>

#include "main/startup.h"

int main(int argc, char** argv) {
    int status = app::Main(argc, argv);
    // Other tasks may still be winding down: leave without running destructors under them.
    std::fflush(nullptr);
    ::_exit(status);
}
