# What ffmpeg writes (its description of an input, its "-progress" lines) and the streaming gzip of
# the ffmpeg download.
zeva_fuzz(cftv_saida_do_ffmpeg_fuzz DEPS zeva_cftv)
zeva_fuzz(cftv_gzip_em_fluxo_fuzz DEPS zeva_cftv)
