# A test or benchmark that starts the card stack itself: it is told where the card simulator and
# its readiness wait are, and both are built before it.
function(dodar_use_card_stack target)
  target_compile_definitions(${target} PRIVATE DODAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    DODAR_CARD_SIM="$<TARGET_FILE:dodar-card-sim>" DODAR_CARD_WAIT="$<TARGET_FILE:dodar-card-wait>")
  add_dependencies(${target} dodar-card-sim dodar-card-wait)
endfunction()
