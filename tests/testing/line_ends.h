#pragma once
// Texts a Windows program wrote (its console or its log files), read the way
// the tests read a Linux program's: each CR LF line end as one LF. A CR not
// followed by LF stays.

#include <string>

namespace testing_support {

[[nodiscard]] std::string LfLineEnds(std::string text);

}  // namespace testing_support
