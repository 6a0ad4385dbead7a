// tarvek-sync: one synchronisation of the phone app's logbook with the
// desktop logbook, then exit.
#include "TarvekSyncMain.h"

int main(int argc, char** argv) { return nx::TarvekSyncMain(argc, argv); }
