# Sanitizer run-time options for the sanitizer builds; sourced by
# scripts/test, scripts/fuzz and tests/fuzz/run-target. A finding stops the
# program with an error. The suppression files hold findings inside
# libraries we do not build, never our own.
sanitizers=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$sanitizers/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$sanitizers/tsan.supp"
unset sanitizers
