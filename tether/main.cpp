/*
 * Hands the command line to runTether, which runs the whole program.
 */
#include "tether/host/TetherMain.hpp"

int main(int argc, char** argv) { return kvt::host::runTether(argc, argv); }
