#pragma once
// Pieces of the session store and login flow that tests drive directly.
#include <string>
#include <string_view>

#include "auth/session.h"

namespace hv::auth {

std::string SessionToJson(const StoredSession& session);
Result<StoredSession> SessionFromJson(std::string_view text);

// 32-byte key bound to this machine.
Result<std::string> getMachineKey();
Result<std::string> encrypt(std::string_view plaintext, std::string_view key);
Result<std::string> decrypt(std::string_view data, std::string_view key);

}  // namespace hv::auth
