// Replaced by the domain rules.
