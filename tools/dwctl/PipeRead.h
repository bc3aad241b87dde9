// dwctl pipe-read: reads the outbound session pipe as the session's agent would.
#pragma once

// argv[0] is "dwctl", argv[1] "pipe-read". Exit code 0 after --count messages,
// 1 on time-out, when no server runs, when the server does not run under the
// service's account, or when it refused or dropped us, 2 on a usage error.
int PipeRead(int argc, char** argv);
