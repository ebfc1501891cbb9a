#include "cli/program.h"

int main(int argc, char **argv) {
    return wanlog::runProgram(argc, argv, wanlog::Program::Daemon);
}
