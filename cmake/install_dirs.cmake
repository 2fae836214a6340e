# Where `cmake --install` puts things, for every part of the build that
# installs. Debian keeps documentation under the package's name, not the
# project's; this must be set before GNUInstallDirs is first included.
set(CMAKE_INSTALL_DOCDIR share/doc/zorvane-encoder CACHE PATH "documentation")
include(GNUInstallDirs)
