// Replaced by the msgpack layer.
