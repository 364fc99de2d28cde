# Installs the build into PREFIX and checks what a desktop and a software centre read there:
# the desktop entry, the metainfo that names it, and the tree as a whole.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "cmake --install failed")
endif()

set(entry ${PREFIX}/share/applications/example.kelvara.Kelvara.desktop)
set(metainfo ${PREFIX}/share/metainfo/example.kelvara.Kelvara.metainfo.xml)
foreach(check
        "${DESKTOP_FILE_VALIDATE};${entry}"
        "${APPSTREAMCLI};validate;--no-net;${metainfo}"
        "${APPSTREAMCLI};validate-tree;--no-net;${PREFIX}")
    execute_process(COMMAND ${check} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(failed)
        message(FATAL_ERROR "${check}:\n${out}")
    endif()
endforeach()

file(READ ${entry} text)
if(NOT text MATCHES "\nExec=kelvara %F\n")
    message(FATAL_ERROR "the desktop entry does not hand the chosen files to the program")
endif()
file(REMOVE_RECURSE ${PREFIX})
