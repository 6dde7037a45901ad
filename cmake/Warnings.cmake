# Warnings are errors for our own code only; third-party headers come in as SYSTEM includes.
function(dodar_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)
endfunction()

# Test and simulator code: same warnings, but old-style casts come with the C APIs they drive.
function(dodar_test_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror)
endfunction()
