// qv_cpe: the device's TR-069 management agent. Takes no options; its data
// model file lies beside the program unless key 8204 names another.
#include "cpe_main.h"

int main(int argc, char** argv) { return cpe::cpe_main(argc, argv); }
