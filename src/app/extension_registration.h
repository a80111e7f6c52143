// Registering the extension the host application's bundle carries with the system's plug-in
// tool. Any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace bv {

// The first entry of plugIns, in listing order, whose extension is exactly ".appex"; absent
// when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> carriedExtension(const std::filesystem::path& plugIns);

// Starts "<pluginkit> -a <extension>" for the carried extension and does not wait for it.
// Nothing to register, or a tool that fails to start, is passed over in silence.
void registerExtension(const std::filesystem::path& pluginkit,
                       const std::optional<std::filesystem::path>& plugIns);

}  // namespace bv
