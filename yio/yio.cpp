// stream layer
