// Writes the application menu's desktop entry at build time from the code that writes the
// start-at-login entry, so the menu item and the login start cannot drift apart.

#include <exception>
#include <iostream>

#include "platform/autostart.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_desktop_entry OUTPUT\n";
    return 2;
  }
  try {
    // The bare name: the entry is found through PATH wherever the package puts the binary.
    halvora::write_file_atomic(argv[1], halvora::desktop_entry({"halvora", "--app"}, halvora::DesktopEntryUse::menu));
  } catch (const std::exception& e) {
    std::cerr << "write_desktop_entry: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
