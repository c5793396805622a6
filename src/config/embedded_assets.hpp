// The front end compiled into the program: the table that the build's asset embedder generates from
// frontend/ (keys "/relative/path", Brotli bytes, script hashes, page hashes).
#pragma once

#include <memory>

#include "framework/assets.hpp"

namespace quillmere::config {

// One table for the life of the process; every call answers the same instance.
std::shared_ptr<const framework::AssetTable> embedded_asset_table();

}  // namespace quillmere::config
