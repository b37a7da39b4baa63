#include "VESK_Nimbo_Helper/app/VESK_Nimbo_HelperApp.h"

int main(int argc, char **argv) { return vesk::host::runHostApplication(argc, argv); }
