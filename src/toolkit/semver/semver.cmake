# Version parsing, precedence and constraints.
