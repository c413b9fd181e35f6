// The name of this server's segment. Engine-facing.
//
// "/tmp/lanternforge.<sapi>.u<uid>.p<pid>.<tag>": the effective user and the
// process id of the process that starts the module (an fpm master, say),
// then the engine's load address and a hash of its build. Every process
// forked from that master derives the same name; an independently started
// server never does, even with the same address layout (randomisation off),
// and an engine whose code lies elsewhere could not use the stored op
// handlers anyway.
#pragma once

#include <string>

namespace lf {

std::string segment_name_for(const char* sapi_name);

}  // namespace lf
