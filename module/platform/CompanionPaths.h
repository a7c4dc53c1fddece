#pragma once

// The files a companion of the module (token manager, signing library, plug-in) opens:
// the module it loads and the settings file it reads. Each companion library is linked
// with its own definition of these (cmake/CompanionPaths.cpp.in): the installed copies
// name the build settings, the copies the tests build name files of the test tree.
namespace talmor::companion {

const char* ModulePath();
const char* SettingsPath();

}  // namespace talmor::companion
