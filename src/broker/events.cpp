// normalization of broker entities
