#pragma once

#include <string>

// Base of the models that the service describes in JSON.
class CodingInterface {
 public:
  // Fills the object from a JSON text; false (and nothing changed) when the text does not parse.
  virtual bool InitWithJsonOrDie(const std::string& json) = 0;
  virtual std::string ToJson() const = 0;
  virtual ~CodingInterface() = default;
};
