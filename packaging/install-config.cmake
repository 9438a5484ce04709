# Install step for the configuration file and the service unit, run with the prefix of the install
# (cmake --install --prefix), not that of the configure step.
#
# Included by the install script with MORVA_INSTALL_SYSCONFDIR, MORVA_INSTALL_BINDIR and
# MORVA_INSTALL_DATADIR (the configured directories, absolute or relative to the prefix),
# MORVA_CONF_SOURCE (the configuration file to install), MORVA_UNIT_TEMPLATE and
# MORVA_UNIT_OUTPUT (the unit before and after its paths are filled in).

string(REGEX REPLACE "/+$" "" _morva_base "${CMAKE_INSTALL_PREFIX}")  # "" for the prefix /

# The configuration directory as GNUInstallDirs places it for a prefix: /etc for / and /usr,
# /etc/opt/NAME for /opt/NAME, else under the prefix; an absolute setting is kept.
if(IS_ABSOLUTE "${MORVA_INSTALL_SYSCONFDIR}")
  set(_morva_sysconfdir "${MORVA_INSTALL_SYSCONFDIR}")
elseif(_morva_base STREQUAL "" OR _morva_base STREQUAL "/usr")
  set(_morva_sysconfdir "/${MORVA_INSTALL_SYSCONFDIR}")
elseif(_morva_base MATCHES "^/opt/[^/]+$")
  set(_morva_sysconfdir "/${MORVA_INSTALL_SYSCONFDIR}${_morva_base}")
else()
  set(_morva_sysconfdir "${_morva_base}/${MORVA_INSTALL_SYSCONFDIR}")
endif()

function(_morva_full_dir dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${_morva_base}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
_morva_full_dir("${MORVA_INSTALL_BINDIR}" _morva_bindir)
_morva_full_dir("${MORVA_INSTALL_DATADIR}" _morva_datadir)

# file(INSTALL) puts DESTDIR in front and records the files in the install manifest.
file(INSTALL DESTINATION "${_morva_sysconfdir}/morva" TYPE FILE FILES "${MORVA_CONF_SOURCE}")

set(MORVA_UNIT_BINDIR "${_morva_bindir}")
set(MORVA_CONF_FILE "${_morva_sysconfdir}/morva/morva.conf")
configure_file("${MORVA_UNIT_TEMPLATE}" "${MORVA_UNIT_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${_morva_datadir}/morva" TYPE FILE FILES "${MORVA_UNIT_OUTPUT}")
