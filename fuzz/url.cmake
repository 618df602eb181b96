# The URL parser, fed arbitrary bytes (alone and as a reference against a base).
zeva_fuzz(url_fuzz DEPS zeva_net)
