// The shapes of the access records: developer accounts (one per issued token
// and device) and authorized e-mail entries. Shared by their operations and
// the roster.
#pragma once

#include <string_view>

#include "store/symbols.hpp"

namespace kel::access {

inline constexpr std::string_view kAccountType = "DeveloperAccount";
inline constexpr std::string_view kEmailType = "AuthorizedEmail";

inline const Symbol google_uid = intern("google_uid");
inline const Symbol team_id = intern("team_id");
inline const Symbol device_id = intern("device_id");
inline const Symbol device_name = intern("device_name");
inline const Symbol hostname = intern("hostname");
inline const Symbol ide_name = intern("ide_name");
inline const Symbol email = intern("email");

}  // namespace kel::access
