// Entry point of `veltrane`.
#include "veltrane/main.h"

int main(int argc, char** argv) { return veltrane::main::run_program(argc, argv); }
