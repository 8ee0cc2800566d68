// converter-sim: drives a plugin program as the converter service does.

#include "sim/converter_sim.h"

int main(int argc, char** argv) { return sim::ConverterSimMain(argc, argv); }
