# Every library comes from Debian's packages, except the SQLite3 Multiple Ciphers
# amalgamation that scripts/fetch-sqlite3mc places in the build tree.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(Protobuf 3.21 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Poco REQUIRED COMPONENTS Foundation)
find_package(Boost 1.74 REQUIRED COMPONENTS regex)

# easylogging++ ships as a header and a source file; one static library, configured
# for the service: thread safe, no default log file.
find_path(EASYLOGGINGPP_INCLUDE_DIR easylogging++.h REQUIRED)
add_library(easyloggingpp STATIC ${EASYLOGGINGPP_INCLUDE_DIR}/easylogging++.cc)
target_include_directories(easyloggingpp SYSTEM PUBLIC ${EASYLOGGINGPP_INCLUDE_DIR})
target_compile_definitions(easyloggingpp PUBLIC
  ELPP_THREAD_SAFE ELPP_NO_DEFAULT_LOG_FILE ELPP_NO_LOG_TO_FILE_DEFAULT ELPP_DISABLE_DEFAULT_CRASH_HANDLING)
target_compile_options(easyloggingpp PRIVATE -w)
target_link_libraries(easyloggingpp PUBLIC Threads::Threads)

set(DW_SQLITE3MC_DIR ${CMAKE_SOURCE_DIR}/build/_deps/sqlite3mc CACHE PATH
  "Folder holding the pinned SQLite3 Multiple Ciphers sqlite3.c and sqlite3.h")
if(NOT EXISTS ${DW_SQLITE3MC_DIR}/sqlite3.c)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-sqlite3mc ${DW_SQLITE3MC_DIR}
                  RESULT_VARIABLE _fetch_rc)
  if(NOT _fetch_rc EQUAL 0)
    message(FATAL_ERROR "SQLite3 Multiple Ciphers source missing; run scripts/bootstrap")
  endif()
endif()
