// The whole of the tarvek-sync program: its arguments, signals, the data
// module and the main form's run; answers the exit status. The executable
// only calls it, so that tests can run it in a process of their own under
// a replaced file layer.
#pragma once

namespace nx {

int TarvekSyncMain(int argc, char** argv);

}  // namespace nx
