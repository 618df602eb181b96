# Parsers of phone bytes in the database readers: the protobuf walker of note bodies (with the
# gzip/zlib step), the WhatsApp owner's binary property list, the free-text scanner of phones and
# e-mails, and the SMS archived-string text.
zeva_fuzz(celular_protobuf_fuzz DEPS zeva_celular)
zeva_fuzz(celular_whatsapp_dono_fuzz DEPS zeva_celular)
zeva_fuzz(celular_texto_livre_fuzz DEPS zeva_celular)
