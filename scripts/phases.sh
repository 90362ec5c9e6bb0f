# Phase timing for the test scripts (sourced). Each phase adds a line
# "NAME SECONDS" to $HV_PHASE_LOG when that is set; scripts/test prints the
# lines at the end of every run, so a CI log shows where the time went.
phase_begin() {
  _hv_phase=$1
  _hv_phase_t0=$(date +%s)
}
phase_end() {
  [ -n "${_hv_phase:-}" ] || return 0
  if [ -n "${HV_PHASE_LOG:-}" ]; then
    printf '%s %d\n' "$_hv_phase" $(( $(date +%s) - _hv_phase_t0 )) >>"$HV_PHASE_LOG"
  fi
  _hv_phase=
}
