# The machine and pxisys steps load machine files with the simulated machine's library.
list(APPEND QOR_SETUP_STEP_LIBS qormachine)
