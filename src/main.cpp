#include "lib/run.hpp"

int main(int argc, char** argv) { return quelt::run(argc, argv); }
