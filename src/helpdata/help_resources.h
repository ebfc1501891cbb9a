#pragma once

namespace wanlog {

// Registers the help archive (":/ZIP/Hilfe") and the alias and map texts (":/H/Alias", ":/H/Index").
void registerHelpResources();

} // namespace wanlog
