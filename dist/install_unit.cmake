# Installs the systemd unit TW_UNIT. The unit names its program under /usr/local; the installed
# copy names it under the prefix that the install goes to, which only install time knows (a
# CPack build installs to /usr). Run through install(CODE).
get_filename_component(name "${TW_UNIT}" NAME)
file(READ "${TW_UNIT}" text)
string(REPLACE "=/usr/local/" "=${CMAKE_INSTALL_PREFIX}/" text "${text}")
string(REPLACE "file:///usr/local/" "file://${CMAKE_INSTALL_PREFIX}/" text "${text}")
set(dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
message(STATUS "Installing: $ENV{DESTDIR}${dir}/${name}")
file(WRITE "$ENV{DESTDIR}${dir}/${name}" "${text}")
file(CHMOD "$ENV{DESTDIR}${dir}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dir}/${name}")
