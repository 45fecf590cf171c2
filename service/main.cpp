#include "service/ServiceProgram.h"

int main(int argc, char** argv) { return ZVVNMMain(argc, argv); }
