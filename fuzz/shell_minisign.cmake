# Minisign public keys and signatures (the update feed's signature, the configured key).
zeva_fuzz(shell_minisign_fuzz DEPS zeva_shell)
