# The readers of Linux's /proc texts (process names are chosen by the processes themselves).
zeva_fuzz(platform_proc_fuzz DEPS zeva_platform)
