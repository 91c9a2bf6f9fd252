# The folders of an install, relative to its prefix. The program computes its prefix from its
# own location with them, so they must stay relative.
#
# The recogniser's libraries and models are the program's own, so they go in one private
# folder rather than the multiarch library folder: the same place under every prefix.
set(DOVRA_INSTALL_PKGLIBDIR "lib/dovra-voice" CACHE STRING
  "Private folder of the recogniser's libraries and models, relative to the prefix")
set(DOVRA_INSTALL_HELPERDIR "${CMAKE_INSTALL_LIBEXECDIR}/dovra-voice")
set(DOVRA_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/dovra-voice")
foreach(_dir CMAKE_INSTALL_BINDIR DOVRA_INSTALL_HELPERDIR DOVRA_INSTALL_PKGLIBDIR DOVRA_INSTALL_DOCDIR)
  if(IS_ABSOLUTE "${${_dir}}" OR "${${_dir}}" MATCHES "(^|/)\\.\\.(/|$)")
    message(FATAL_ERROR "${_dir} must be a folder inside the prefix, got \"${${_dir}}\"")
  endif()
endforeach()
