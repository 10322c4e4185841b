"""Query building blocks shared by the data stores."""
