// The machine's settings as the client's programs see them: one registry over the parts of the
// machine's store (platform/settings_store.h), each value in the part that may hold it.
//
// Every key but the client's "Software\Morvane\QelClient" (and its sub-keys), and what of the
// client key the client never writes but others rely on ("InstallDir", "LogonHelper",
// "CleanCachePolicy", "UpdateServerAddr", "UpdateServerPort", "Version" and the sub-key
// "Extensions"), live in the root part, which only root may write. The group's part, which every
// member of the client's group may write, holds nothing of the client's.
//
// Every other value of the client key (logon and proxy values, secrets, gateway certificates, a
// member's "CleanCachePolicy", the session id "SessionId") is the caller's own, in its own part:
// "settings.db" in its own place, for a member the user's place (user_place.h), for root
// <root>/own; both are 0700 folders, so nobody else can read the part or plant its journal beside
// it. Where the caller has no value of its own, the root part answers: what the install preset
// for every user (MachineDefaults()), and values written before the parts were split. Nothing of
// the group's part is ever read as a value of the caller's own. When the own part is new, what an
// earlier version kept for the caller in <root>/client/private-<euid>.db (only when that is the
// caller's own plain file) is read once into it and the old file goes.
//
// A caller sees one registry: key lists are merged. Writing or deleting a secret removes the copy an
// earlier version left in the group's part. A write the caller may not make gives
// kRegAccessDenied.
#pragma once
#include <memory>

#include "platform/settings_store.h"

namespace client_store {

// The store of the current machine root. Re-opened when QEL_ROOT changed since the last call, so
// tests can switch roots.
std::shared_ptr<platform::SettingsStore> Machine();
// The root part of the current machine alone, for what root writes for every user of it (the
// gateway an install presets): a caller of Machine() without a value of its own reads it there.
// Only root may write it.
std::unique_ptr<platform::SettingsStore> MachineDefaults();

}  // namespace client_store
