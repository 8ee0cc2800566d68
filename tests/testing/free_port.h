#pragma once
// A loopback TCP port that was free a moment ago, for a test program to
// listen on. Another process may take it in between; tests live with that.

namespace testing_support {

// A port on 127.0.0.1 that nothing listened on when asked; 0 when the system
// gave none.
int FreeLoopbackPort();

}  // namespace testing_support
