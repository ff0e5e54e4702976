# Each fuzz target: its source fuzz_<name>.cpp and what it links. Only targets
# whose source exists are built.
set(POP3LIB_FUZZ_LIBS_maillib maillib kivlib)
set(POP3LIB_FUZZ_LIBS_store pop3lib_objs tyvcsock maillib kivlib test_records)
set(POP3LIB_FUZZ_LIBS_poll pop3lib_objs scripted_csock maillib kivlib)
set(POP3LIB_FUZZ_LIBS_sasl armed_entropy pop3lib_objs tyvcsock maillib kivlib)
set(POP3LIB_FUZZ_LIBS_hints pop3lib_objs tyvcsock maillib kivlib)
set(POP3LIB_FUZZ_TARGETS)
foreach(target maillib store poll sasl hints)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/fuzz_${target}.cpp)
    list(APPEND POP3LIB_FUZZ_TARGETS ${target})
  endif()
endforeach()
