#include "entry.hpp"

int main(int argc, char** argv) { return quorel::main(argc, argv); }
