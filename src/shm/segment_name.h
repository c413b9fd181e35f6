// The name of this server's segment. Engine-facing.
//
// "/tmp/lanternforge.<sapi>.<tag>": the tag is the engine's load address and
// a hash of its build, so every process forked from one master derives the
// same name, while independently started engines (whose code, and with it
// the op handlers stored in the segment, lie at other addresses) never share
// a segment.
#pragma once

#include <string>

namespace lf {

std::string segment_name_for(const char* sapi_name);

}  // namespace lf
