// Replaced by the yaml layer.
