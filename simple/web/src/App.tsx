export function App() {
  return (
    <main>
      <h1>Velkora</h1>
      <p>This is the simple interface.</p>
    </main>
  );
}
