# Uploads: content sniffing, streaming multipart, stored files.
