# Runs the corpus replay with a temporary folder of its own and fails when anything is left in it:
# targets that write files keep them in scratch folders that must go when the program ends.
# cmake -DREPLAY=<fuzz_replay_tests> -DTEMP=<folder> -P leaves_no_scratch.cmake
file(REMOVE_RECURSE "${TEMP}")
file(MAKE_DIRECTORY "${TEMP}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env "TMPDIR=${TEMP}" "${REPLAY}" --gtest_brief=1
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the corpus replay failed")
endif()
file(GLOB left RELATIVE "${TEMP}" "${TEMP}/*")
file(REMOVE_RECURSE "${TEMP}")
if(left)
    message(FATAL_ERROR "the corpus replay left ${left} in its temporary folder")
endif()
